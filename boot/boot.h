// Boot settings: one exported function per setting of the boot
// environment (serial number, kernel command line, boot delay, network
// addresses, TFTP server and file, boot state, boot-loader version record),
// and the switch to the other system copy with its reboot; the reports of
// what the boot environment records as installed.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int set_ptb_cmdline(const char *text);
int set_ptb_sn(const char *text);
int set_ptb_bootdelay(unsigned char delay);
int set_ptb_autoboot(unsigned char value);
int set_ptb_autodownload(unsigned char value);
int set_ptb_pri_addr(unsigned int address);
int set_ptb_pri_file(const char *text);
int set_ptb_tftpd_ip(const char *text);
int set_ptb_eth_mac(int interface_number, const char *text);
int set_ptb_eth_ip(int interface_number, const char *text);
int set_ptb_eth_netmask(int interface_number, const char *text);
int set_ptb_eth_gateway(int interface_number, const char *text);
int set_ptb_wifi_mac(int interface_number, const char *text);
int set_ptb_wifi_ip(int interface_number, const char *text);
int set_ptb_wifi_netmask(int interface_number, const char *text);
int set_ptb_wifi_gateway(int interface_number, const char *text);
int set_ptb_uboot_version(const char *text);
int set_boot_state(int state);
int set_switch_filesys(unsigned int index);
int set_env_boot(int index);
int set_cmdline_memory(int size);

// The copies the boot lines name have started and work: raises the
// release floor to their security version (the lower of the kernel's and
// the file system's, as recorded when they were written); it never lowers
// it. Run by the recorder's application, or an engineer, once the new
// copies are up: without it the floor never rises. Takes the lock (waiting
// as an installation does) unless this process holds it, and loads the
// environment afresh. 0, or -1 after a line and its cause: the running
// copies are not known, or differ from those the boot lines name (a switch
// not booted yet), or the environment cannot be read or saved. A recorder
// that trusts no key keeps no floor: 0, with a line saying so.
int upfw_confirm(void);

// The reports of what is installed: --show (the partition summary, the MTD
// layout and every variable) and --version.
int display_info(void);
void print_partition_summary(void);
void print_version_report(void);

#ifdef __cplusplus
}
#endif
