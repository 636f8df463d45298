# Simulated recorders reached over real SSH, for scripts/fleet-test,
# scripts/fleet-demo and scripts/measure-fleet (sourced, with BIN set to a
# build directory holding boardsim, mkupfw and update).
#
# fleet_start N   makes FLEET (a temporary directory; removed by fleet_stop),
#                 starts an sshd of its own on a free loopback port (own host
#                 key, configuration and authorized key; no SFTP, as on a
#                 recorder), makes N small simulated recorders rec1..recN in
#                 FLEET/boards, an unsigned-by-nobody-else signed image
#                 FLEET/image.bin (security version 3) that they all accept,
#                 an inventory FLEET/inventory.yml and FLEET/ansible.cfg.
# fleet_board I [boardsim init options]   makes recorder I factory-fresh.
# fleet_play [ansible-playbook options]   runs the rollout playbook.
# fleet_stop      ends the sshd and removes FLEET.

FLEET_PLAYBOOK=${FLEET_PLAYBOOK:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/fleet/rollout.yml}

fleet_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

fleet_board() {
  i=$1; shift
  "$BIN/boardsim" init "$FLEET/boards/rec$i" --force --layout small --trust "$FLEET/release.pub" "$@" >/dev/null
}

fleet_start() {
  count=$1
  FLEET=$(mktemp -d /tmp/fleet.XXXXXX)
  chmod 0755 "$FLEET"
  mkdir -p "$FLEET/boards" "$FLEET/cp" "$FLEET/reports" "$FLEET/ansible-home" /run/sshd
  ssh-keygen -q -t ed25519 -N '' -C fleet-host -f "$FLEET/host_key"
  ssh-keygen -q -t ed25519 -N '' -C fleet-controller -f "$FLEET/id"
  cp "$FLEET/id.pub" "$FLEET/authorized_keys"
  FLEET_PORT=$(fleet_free_port)
  FLEET_USER=$(id -un)
  cat >"$FLEET/sshd_config" <<CONF
Port $FLEET_PORT
ListenAddress 127.0.0.1
HostKey $FLEET/host_key
PidFile $FLEET/sshd.pid
AuthorizedKeysFile $FLEET/authorized_keys
AllowUsers $FLEET_USER
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PrintMotd no
MaxStartups 200
MaxSessions 200
LogLevel ERROR
CONF
  /usr/sbin/sshd -f "$FLEET/sshd_config" -E "$FLEET/sshd.log"
  for _ in $(seq 50); do
    [ -s "$FLEET/sshd.pid" ] && break
    sleep 0.1
  done
  [ -s "$FLEET/sshd.pid" ] || { cat "$FLEET/sshd.log"; echo "sshd did not start" >&2; return 1; }
  echo "[127.0.0.1]:$FLEET_PORT $(cat "$FLEET/host_key.pub")" >"$FLEET/known_hosts"

  # The release: signed, security version 3; boot loader at the version a
  # fresh recorder has (checked for the platform, not written).
  "$BIN/boardsim" mkimage kernel "$FLEET/uImage" --size 300000 >/dev/null
  "$BIN/boardsim" mkimage ubi "$FLEET/rootfs.ubifs" --lebs 8 >/dev/null
  minisign -G -W -p "$FLEET/release.pub" -s "$FLEET/release.key" >/dev/null
  "$BIN/mkupfw" --security-version 3 "$FLEET/image.bin" bld="$FLEET/uImage",ver=71.9.1.4 \
      ker="$FLEET/uImage",ver=71.9.0.20 fs="$FLEET/rootfs.ubifs",ver=71.9.0.20 >/dev/null
  minisign -S -s "$FLEET/release.key" -m "$FLEET/image.bin" -t "release 71.9.0.20" >/dev/null
  "$BIN/mkupfw" --attach "$FLEET/image.bin" "$FLEET/image.bin.minisig" >/dev/null

  {
    echo "recorders:"
    echo "  vars:"
    echo "    ansible_host: 127.0.0.1"
    echo "    ansible_port: $FLEET_PORT"
    echo "    ansible_user: $FLEET_USER"
    echo "    ansible_ssh_private_key_file: $FLEET/id"
    echo "    ansible_ssh_common_args: -o UserKnownHostsFile=$FLEET/known_hosts -o StrictHostKeyChecking=yes"
    echo "    image_dir_seen_by_update: /dev/shm"
    echo "  hosts:"
    i=1
    while [ "$i" -le "$count" ]; do
      fleet_board "$i"
      board="$FLEET/boards/rec$i"
      echo "    rec$i:"
      echo "      update_command: $BIN/boardsim run $board --"
      echo "      image_upload_dir: $board/root/dev/shm"
      echo "      reboot_command: $BIN/boardsim boot $board"
      echo "      boot_id_path: $board/root/proc/sys/kernel/random/boot_id"
      i=$((i + 1))
    done
  } >"$FLEET/inventory.yml"

  cat >"$FLEET/ansible.cfg" <<CONF
[defaults]
forks = ${FLEET_FORKS:-$count}
host_key_checking = True
retry_files_enabled = False
nocows = True
local_tmp = $FLEET/ansible-home/tmp

[ssh_connection]
control_path_dir = $FLEET/cp
CONF
}

fleet_play() {
  ANSIBLE_CONFIG="$FLEET/ansible.cfg" ANSIBLE_HOME="$FLEET/ansible-home" \
    ansible-playbook -i "$FLEET/inventory.yml" "$FLEET_PLAYBOOK" \
      -e "image=$FLEET/image.bin" -e "report_dir=$FLEET/reports" -e reboot_poll=1 -e reboot_delay=1 -e reboot_timeout=60 "$@"
}

fleet_stop() {
  # Ansible's shared SSH connections would outlive the test by a minute.
  for socket in "$FLEET"/cp/*; do
    [ -S "$socket" ] && ssh -o ControlPath="$socket" -O exit fleet >/dev/null 2>&1 || true
  done
  if [ -n "$FLEET" ] && [ -s "$FLEET/sshd.pid" ]; then
    kill "$(cat "$FLEET/sshd.pid")" 2>/dev/null || true
  fi
  [ -n "$FLEET" ] && rm -rf "$FLEET"
  FLEET=""
}
