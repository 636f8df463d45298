/* The virtual recorder's own small programs, one static binary named by
 * how it is called:
 *   init           mounts /proc, /sys, /dev, /dev/shm and the host's share
 *                  (9p) at /host after loading the modules listed in
 *                  /modules.list, runs /host/job.sh with dash, then powers
 *                  the machine off;
 *   flash_erase    the stand-in for the recorder's erase tool:
 *                  "flash_erase DEV 0 0" erases the whole partition,
 *                  skipping the blocks the driver reports bad;
 *   mtd-badblocks  "mtd-badblocks DEV N" prints "mtdN:B" for each bad block,
 *                  as the simulated recorder keeps them.
 * Written for this project; nothing here comes from other tools. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static int load_modules(void)
{
	FILE *list = fopen("/modules.list", "r");
	char line[512];

	if (!list)
		return 0;
	while (fgets(line, sizeof line, list)) {
		char *params = strchr(line, ' ');
		int fd;

		line[strcspn(line, "\n")] = '\0';
		if (params)
			*params++ = '\0';
		fd = open(line, O_RDONLY | O_CLOEXEC);
		if (fd < 0 || syscall(SYS_finit_module, fd, params ? params : "", 0) != 0) {
			if (errno != EEXIST)
				fprintf(stderr, "init: module %s: %s\n", line, strerror(errno));
		}
		if (fd >= 0)
			close(fd);
	}
	fclose(list);
	return 0;
}

static int run_init(void)
{
	pid_t child;
	int status = 0;

	mount("proc", "/proc", "proc", 0, NULL);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
	mkdir("/dev/shm", 01777);
	mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777");
	load_modules();
	if (mount("host", "/host", "9p", 0, "trans=virtio,version=9p2000.L,msize=262144") != 0)
		fprintf(stderr, "init: mounting the host's share: %s\n", strerror(errno));
	child = fork();
	if (child == 0) {
		char *const argv[] = {"sh", "/host/job.sh", NULL};
		char *const envp[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/", NULL};
		execve("/bin/sh", argv, envp);
		_exit(127);
	}
	if (child > 0)
		waitpid(child, &status, 0);
	sync();
	umount("/host");
	reboot(RB_POWER_OFF);
	return 0;
}

static int open_mtd(const char *dev, struct mtd_info_user *info)
{
	int fd = open(dev, O_RDWR);

	if (fd < 0 || ioctl(fd, MEMGETINFO, info) != 0) {
		fprintf(stderr, "%s: %s\n", dev, strerror(errno));
		return -1;
	}
	return fd;
}

static int run_flash_erase(int argc, char **argv)
{
	struct mtd_info_user info;
	unsigned int offset;
	int fd;

	if (argc != 4 || strcmp(argv[2], "0") != 0 || strcmp(argv[3], "0") != 0) {
		fprintf(stderr, "usage: flash_erase DEV 0 0\n");
		return 1;
	}
	fd = open_mtd(argv[1], &info);
	if (fd < 0)
		return 1;
	for (offset = 0; offset < info.size; offset += info.erasesize) {
		loff_t at = offset;
		struct erase_info_user region = {offset, info.erasesize};

		if (info.type == MTD_NANDFLASH && ioctl(fd, MEMGETBADBLOCK, &at) > 0)
			continue;
		if (ioctl(fd, MEMERASE, &region) != 0) {
			fprintf(stderr, "flash_erase: %s: erasing at 0x%x: %s\n", argv[1], offset, strerror(errno));
			close(fd);
			return 1;
		}
	}
	close(fd);
	return 0;
}

static int run_badblocks(int argc, char **argv)
{
	struct mtd_info_user info;
	unsigned int block;
	int fd;

	if (argc != 3)
		return 1;
	fd = open_mtd(argv[1], &info);
	if (fd < 0)
		return 1;
	for (block = 0; info.type == MTD_NANDFLASH && block < info.size / info.erasesize; ++block) {
		loff_t at = (loff_t)block * info.erasesize;

		if (ioctl(fd, MEMGETBADBLOCK, &at) > 0)
			printf("mtd%s:%u\n", argv[2], block);
	}
	close(fd);
	return 0;
}

int main(int argc, char **argv)
{
	const char *name = basename(argv[0]);

	if (strcmp(name, "init") == 0)
		return run_init();
	if (strcmp(name, "flash_erase") == 0)
		return run_flash_erase(argc, argv);
	if (strcmp(name, "mtd-badblocks") == 0)
		return run_badblocks(argc, argv);
	fprintf(stderr, "%s: called as init, flash_erase or mtd-badblocks\n", name);
	return 2;
}
