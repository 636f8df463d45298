# The virtual recorder: Debian's stock amd64 kernel under qemu-system-x86_64
# with the recorder's flash on the kernel's own MTD drivers (CFI NOR over
# QEMU's pflash: "uboot", "env"; nandsim: "logo" ... "rsd"). Sourced by
# scripts/vm-run and scripts/vm-stage; everything it makes is cached under
# build/vm, so a second run skips it.
#
# The guest is built from this machine's own programs (dash, coreutils,
# grep, kmod) and the project's own small static helpers (vm/guest.c):
# no prebuilt root file system.

VM_ROOT=${VM_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
VM_CACHE=$VM_ROOT/build/vm

vm_say() { printf 'vm: %s\n' "$*" >&2; }

# Installs what the virtual recorder needs and makes its kernel, modules
# and initramfs once.
vm_prepare() {
    local need="" pkg
    for pkg in qemu-system-x86 cpio kmod gcc make; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need="$need $pkg"
    done
    if [ -n "$need" ]; then
        vm_say "installing:$need"
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 update -qq
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends $need >/dev/null
    fi
    mkdir -p "$VM_CACHE"
    # The kernel package that linux-image-amd64 depends on, unpacked here
    # (never installed on this machine), and the headers to build against.
    if [ ! -f "$VM_CACHE/kernel-version" ]; then
        local image
        image=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-/ {print $2; exit}')
        [ -n "$image" ] || { vm_say "no kernel package found"; return 1; }
        (cd "$VM_CACHE" && rm -rf kernel-deb kernel && mkdir kernel-deb && cd kernel-deb &&
            apt-get download "$image" >/dev/null 2>&1 && dpkg-deb -x ./*.deb ../kernel) || return 1
        rm -rf "$VM_CACHE/kernel-deb"
        depmod -b "$VM_CACHE/kernel" "$(ls "$VM_CACHE/kernel/lib/modules")" || return 1
        ls "$VM_CACHE/kernel/lib/modules" > "$VM_CACHE/kernel-version"
    fi
    VM_KVER=$(cat "$VM_CACHE/kernel-version")
    if [ ! -d "/usr/src/linux-headers-$VM_KVER" ]; then
        vm_say "installing linux-headers-$VM_KVER"
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "linux-headers-$VM_KVER" >/dev/null
    fi
    local src="$VM_ROOT/vm"
    if [ ! -f "$VM_CACHE/module/recorder_nand.ko" ] || [ -n "$(find "$src/module" -newer "$VM_CACHE/module/recorder_nand.ko")" ]; then
        rm -rf "$VM_CACHE/module" && mkdir -p "$VM_CACHE/module" && cp "$src"/module/* "$VM_CACHE/module/"
        make -s -C "/usr/src/linux-headers-$VM_KVER" M="$VM_CACHE/module" modules >/dev/null 2>&1 ||
            { vm_say "building the flash layout modules failed"; return 1; }
    fi
    if [ ! -f "$VM_CACHE/initrd.cpio.gz" ] || [ "$src/guest.c" -nt "$VM_CACHE/initrd.cpio.gz" ] ||
       [ "$src/ubi_tool.c" -nt "$VM_CACHE/initrd.cpio.gz" ] ||
       [ "$VM_ROOT/scripts/vm-lib.sh" -nt "$VM_CACHE/initrd.cpio.gz" ]; then
        vm_make_initrd || return 1
    fi
}

# Copies a program of this machine with the libraries it loads.
vm_copy_program() {
    local root=$1 program=$2 target=${3:-$2} lib
    mkdir -p "$root$(dirname "$target")"
    cp -L "$program" "$root$target"
    for lib in $(ldd "$program" 2>/dev/null | grep -o '/[^ ]*'); do
        [ -f "$root$lib" ] || { mkdir -p "$root$(dirname "$lib")" && cp -L "$lib" "$root$lib"; }
    done
}

# The modules a module needs, in load order, as paths under the unpacked kernel.
vm_module_chain() {
    local mod
    for mod in "$@"; do
        modprobe -d "$VM_CACHE/kernel" -S "$VM_KVER" --show-depends "$mod" | awk '/^insmod/ {print $2}'
    done | awk '!seen[$0]++'
}

vm_make_initrd() {
    local root="$VM_CACHE/initrd" ko p
    rm -rf "$root" && mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,host,run,tmp,mnt/nand,mnt/nand2,opt/app/bin,etc,lib/modules}
    gcc -static -O2 -o "$root/init" "$VM_ROOT/vm/guest.c" || return 1
    ln -s /init "$root/usr/sbin/flash_erase"
    ln -s /init "$root/bin/mtd-badblocks"
    # The kernel's UBI and UBIFS, attached and mounted with the project's own helper.
    gcc -static -O2 -o "$root/usr/sbin/ubi_tool" "$VM_ROOT/vm/ubi_tool.c" || return 1
    for p in mount umount cmp; do vm_copy_program "$root" "$(command -v $p)" "/bin/$p"; done
    vm_copy_program "$root" "$(readlink -f /bin/sh)" /bin/sh
    for p in cat cp mkdir dd sync touch ls rm sleep date head stat dirname tr wc; do vm_copy_program "$root" "/bin/$p"; done
    vm_copy_program "$root" /bin/grep
    vm_copy_program "$root" "$(command -v kmod)" /sbin/kmod
    ln -s kmod "$root/sbin/insmod"
    # update itself comes over the share with every run; its libraries are here.
    for lib in $(ldd "$VM_ROOT/build/update" | grep -o '/[^ ]*'); do
        mkdir -p "$root$(dirname "$lib")" && cp -L "$lib" "$root$lib"
    done
    # The recorder's own programs, as stand-ins: the model query, and a
    # reboot that only records that it was called.
    printf '#!/bin/sh\necho "BVN3144 NVR"\necho "chip: dm2016"\n' > "$root/usr/bin/bvchip_update"
    printf '#!/bin/sh\necho reboot >> /host/reboot.log\n' > "$root/usr/bin/reboot"
    chmod 755 "$root/usr/bin/bvchip_update" "$root/usr/bin/reboot"
    # Modules: the share (virtio 9p) loaded by init; the flash stack by each job.
    : > "$root/modules.list"
    for ko in $(vm_module_chain virtio_pci 9pnet_virtio 9p); do
        mkdir -p "$root$(dirname "${ko#$VM_CACHE/kernel}")"
        cp "$ko" "$root${ko#$VM_CACHE/kernel}"
        echo "${ko#$VM_CACHE/kernel}" >> "$root/modules.list"
    done
    # UBIFS starts every compressor it was built with: zstd's is a module here.
    for ko in $(vm_module_chain cfi_probe cfi_cmdset_0001 physmap nandsim zstd ubi ubifs); do
        mkdir -p "$root$(dirname "${ko#$VM_CACHE/kernel}")"
        cp "$ko" "$root${ko#$VM_CACHE/kernel}"
        echo "${ko#$VM_CACHE/kernel}"
    done > "$root/flash-modules.list"
    cp "$VM_CACHE/module/recorder_nor.ko" "$VM_CACHE/module/recorder_nand.ko" "$root/lib/modules/"
    (cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$VM_CACHE/initrd.cpio.gz"
}

# ---- the ARM virtual recorder ---------------------------------------------
# Debian's ARMv7 kernel (armmp) under qemu-system-arm on the i.MX6Q SABRE
# Lite board: the SPI NOR (QEMU's sst25vf016b, 2 MiB) on spi-imx and
# spi-nor with "uboot" and "env" named by the device tree, nandsim's NAND
# named by our own module cross-built for it, and I2C bus 0 on i2c-imx with
# the kernel's standard i2c-dev. The board has no share: each run's job
# rides in the initramfs and the results come back on an SD card. Cached
# under build/vm-armhf.
VM_ARM_CACHE=$VM_ROOT/build/vm-armhf
VM_ARM_DEBS="dash coreutils grep libc6 libpcre2-8-0 libselinux1 libacl1 libattr1"

vm_arm_install() {
    local need="" pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need="$need $pkg"
    done
    [ -z "$need" ] && return 0
    vm_say "installing:$need"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 update -qq
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends $need >/dev/null
}

# Installs what the ARM recorder needs; makes its kernel, device tree,
# modules, initramfs and the static ARM programs once. Sets VM_KVER.
vm_prepare_armhf() {
    dpkg --print-foreign-architectures | grep -qx armhf || { dpkg --add-architecture armhf &&
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 update -qq; }
    vm_arm_install qemu-system-arm device-tree-compiler cpio kmod make gcc-arm-linux-gnueabihf \
        g++-arm-linux-gnueabihf linux-kbuild-6.1 libsodium-dev:armhf || return 1
    mkdir -p "$VM_ARM_CACHE"
    local c=$VM_ARM_CACHE image deb
    if [ ! -f "$c/kernel-version" ]; then
        image=$(apt-cache depends linux-image-armmp:armhf | awk '/Depends: linux-image-/ {print $2; exit}')
        [ -n "$image" ] || { vm_say "no ARM kernel package found"; return 1; }
        rm -rf "$c/debs" "$c/kernel" "$c/headers" "$c/userland" && mkdir -p "$c/debs"
        # The headers must be the kernel's own build, down to the Debian revision.
        (cd "$c/debs" && apt-get download "$image" "${image/linux-image-/linux-headers-}" \
            $(for deb in $VM_ARM_DEBS; do echo "$deb:armhf"; done) >/dev/null 2>&1) ||
            { vm_say "downloading the ARM kernel and userland failed"; return 1; }
        dpkg-deb -x "$c"/debs/linux-image-*.deb "$c/kernel" &&
            dpkg-deb -x "$c"/debs/linux-headers-*.deb "$c/headers" || return 1
        for deb in $VM_ARM_DEBS; do dpkg-deb -x "$c"/debs/"${deb}"_*.deb "$c/userland" || return 1; done
        rm -rf "$c/debs"
        depmod -b "$c/kernel" "$(ls "$c/kernel/lib/modules")" || return 1
        ls "$c/kernel/lib/modules" > "$c/kernel-version"
    fi
    VM_KVER=$(cat "$c/kernel-version")
    # The headers' build tools are ARM programs; this machine's own kbuild of
    # the same version builds for ARM just as well, with the matching common
    # headers.
    local common=linux-headers-${VM_KVER%-armmp}-common
    vm_arm_install "$common" || return 1
    mkdir -p "$c/headers/usr/lib"
    ln -sfn /usr/lib/linux-kbuild-6.1 "$c/headers/usr/lib/linux-kbuild-6.1"
    local src="$VM_ROOT/vm"
    if [ ! -f "$c/module/recorder_nand.ko" ] || [ -n "$(find "$src/module" -newer "$c/module/recorder_nand.ko")" ]; then
        rm -rf "$c/module" && mkdir -p "$c/module" && cp "$src"/module/* "$c/module/"
        make -s -C "$c/headers/usr/src/linux-headers-$VM_KVER" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- \
            M="$c/module" modules >/dev/null 2>&1 || { vm_say "cross-building the NAND layout module failed"; return 1; }
    fi
    # The recorder's binary as it ships (static, stripped), and the chip-info
    # reader built against its installed library; both ride with each job.
    if [ ! -f "$VM_ROOT/build-arm/build.ninja" ]; then
        cmake -S "$VM_ROOT" -B "$VM_ROOT/build-arm" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
            -DCMAKE_BUILD_TYPE=Release >/dev/null || return 1
    fi
    # The recorder's component also carries update(8) and the changelog.
    local recorder_targets="update update_lib debian_changelog"
    ninja -C "$VM_ROOT/build-arm" -t targets all 2>/dev/null | grep '^man:' >/dev/null && recorder_targets="$recorder_targets man"
    cmake --build "$VM_ROOT/build-arm" --target $recorder_targets >/dev/null || return 1
    arm-linux-gnueabihf-strip -o "$c/update" "$VM_ROOT/build-arm/update" || return 1
    if [ ! -f "$c/chipinfo" ] || [ "$src/chipinfo.c" -nt "$c/chipinfo" ] ||
       [ "$VM_ROOT/build-arm/libupdate.a" -nt "$c/chipinfo" ]; then
        # The recorder's files alone: the host tools and their man pages are
        # not built here.
        rm -rf "$c/install" &&
            cmake --install "$VM_ROOT/build-arm" --component recorder --prefix "$c/install" >/dev/null || return 1
        arm-linux-gnueabihf-gcc -static -O2 -Wall -o "$c/chipinfo" "$src/chipinfo.c" \
            -I"$c/install/include/update" -L"$c/install/lib" -lupdate -lsodium -lstdc++ || return 1
    fi
    if [ ! -f "$c/initrd.cpio.gz" ] || [ "$src/guest.c" -nt "$c/initrd.cpio.gz" ] ||
       [ "$VM_ROOT/scripts/vm-lib.sh" -nt "$c/initrd.cpio.gz" ]; then
        vm_make_initrd_armhf || return 1
    fi
}

# The device tree for a NOR layout: the board's own with our additions.
vm_arm_dtb() {  # vm_arm_dtb UBOOT_SIZE ENV_SIZE OUT
    local dir
    dir=$(mktemp -d)
    sed -e "s/reg = <0x0 0x80000>;/reg = <0x0 $1>;/" \
        -e "s/partition@80000 {/partition@$(printf %x "$1") {/" \
        -e "s/reg = <0x80000 0x20000>;/reg = <$1 $2>;/" "$VM_ROOT/vm/sabrelite.dtso" > "$dir/overlay.dtso"
    dtc -q -I dts -O dtb -o "$dir/overlay.dtbo" "$dir/overlay.dtso" &&
        fdtoverlay -i "$VM_ARM_CACHE/kernel/usr/lib/linux-image-$VM_KVER/imx6q-sabrelite.dtb" \
            -o "$3" "$dir/overlay.dtbo"
    local rc=$?
    rm -rf "$dir"
    return $rc
}

vm_make_initrd_armhf() {
    local c=$VM_ARM_CACHE root="$VM_ARM_CACHE/initrd" u="$VM_ARM_CACHE/userland" p ko
    rm -rf "$root" && mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,host,run,tmp,mnt/nand,mnt/nand2,opt/app/bin,etc,lib/modules}
    arm-linux-gnueabihf-gcc -static -O2 -o "$root/init" "$VM_ROOT/vm/guest.c" || return 1
    ln -s /init "$root/usr/sbin/flash_erase"
    ln -s /init "$root/bin/mtd-badblocks"
    ln -s /init "$root/sbin/insmod"
    cp -a "$u/lib" "$root/"
    mkdir -p "$root/usr/lib" && cp -a "$u/usr/lib/arm-linux-gnueabihf" "$root/usr/lib/"
    rm -rf "$root/usr/lib/arm-linux-gnueabihf/gconv" "$root/usr/lib/arm-linux-gnueabihf/audit"
    cp -a "$u/bin/dash" "$root/bin/sh"
    for p in cat cp mkdir dd sync touch ls rm sleep date grep; do cp -a "$u/bin/$p" "$root/bin/"; done
    for p in head stat dirname tr wc od; do cp -a "$u/usr/bin/$p" "$root/usr/bin/"; done
    printf '#!/bin/sh\necho "BVN3144 NVR"\necho "chip: dm2016"\n' > "$root/usr/bin/bvchip_update"
    printf '#!/bin/sh\necho reboot >> /host/reboot.log\n' > "$root/usr/bin/reboot"
    chmod 755 "$root/usr/bin/bvchip_update" "$root/usr/bin/reboot"
    # Loaded by init: the SD card the results go back on. Loaded by each job:
    # the flash and I2C stack (in this order: ofpart before spi-nor names the
    # NOR's partitions; spi-imx needs gpio-mxc for its chip select).
    for ko in $(VM_CACHE=$c vm_module_chain sdhci-esdhc-imx); do
        mkdir -p "$root$(dirname "${ko#$c/kernel}")" && cp "$ko" "$root${ko#$c/kernel}"
        echo "${ko#$c/kernel}"
    done > "$root/modules.list"
    for ko in $(VM_CACHE=$c vm_module_chain ofpart spi-nor gpio-mxc spi-imx i2c-imx i2c-dev nandsim); do
        mkdir -p "$root$(dirname "${ko#$c/kernel}")" && cp "$ko" "$root${ko#$c/kernel}"
        echo "${ko#$c/kernel}"
    done > "$root/flash-modules.list"
    cp "$c/module/recorder_nand.ko" "$root/lib/modules/"
    (cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$c/initrd.cpio.gz"
}
