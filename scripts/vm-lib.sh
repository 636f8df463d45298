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
    for ko in $(vm_module_chain cfi_probe cfi_cmdset_0001 physmap nandsim); do
        mkdir -p "$root$(dirname "${ko#$VM_CACHE/kernel}")"
        cp "$ko" "$root${ko#$VM_CACHE/kernel}"
        echo "${ko#$VM_CACHE/kernel}"
    done > "$root/flash-modules.list"
    cp "$VM_CACHE/module/recorder_nor.ko" "$VM_CACHE/module/recorder_nand.ko" "$root/lib/modules/"
    (cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$VM_CACHE/initrd.cpio.gz"
}
