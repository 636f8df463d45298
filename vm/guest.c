/* The virtual recorder's own small programs, one static binary named by
 * how it is called:
 *   init           mounts /proc, /sys, /dev, /dev/shm and the host's share
 *                  (9p) at /host after loading the modules listed in
 *                  /modules.list, runs /host/job.sh with dash, then powers
 *                  the machine off. A machine without a share (the ARM
 *                  board) finds the job in the initramfs at /host instead;
 *                  the job's results under /host go back as a cpio archive
 *                  written onto the first block device named in
 *                  /host/results-to that opens,
 *                  and the console says "vm: job done" when it is there;
 *   flash_erase    the stand-in for the recorder's erase tool:
 *                  "flash_erase DEV 0 0" erases the whole partition,
 *                  skipping the blocks the driver reports bad;
 *   mtd-badblocks  "mtd-badblocks DEV N" prints "mtdN:B" for each bad block,
 *                  as the simulated recorder keeps them;
 *   insmod         "insmod FILE [PARAM=VALUE...]" loads a module (for the
 *                  ARM guest, which has no kmod of its own).
 * Written for this project; nothing here comes from other tools. */
#define _GNU_SOURCE
#include <dirent.h>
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

/* The results as a cpio archive ("newc": a header of hexadecimal fields,
 * the name, the data, each padded to 4 bytes, and a closing "TRAILER!!!"
 * entry), which the host unpacks with cpio. */
struct archive {
	int fd;
	unsigned long long offset;
	unsigned int ino;
	int failed;
};

static void archive_put(struct archive *a, const void *data, size_t size)
{
	const char *p = data;

	while (size > 0 && !a->failed) {
		ssize_t n = write(a->fd, p, size);

		if (n <= 0) {
			a->failed = 1;
			return;
		}
		p += n;
		size -= (size_t)n;
		a->offset += (unsigned long long)n;
	}
}

static void archive_pad(struct archive *a)
{
	static const char zeros[4];

	archive_put(a, zeros, (4 - a->offset % 4) % 4);
}

static void archive_entry(struct archive *a, const char *name, unsigned int mode, unsigned long size)
{
	char header[111];

	snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08lX%08X%08X%08X%08X%08X%08X",
		 ++a->ino, mode, 0u, 0u, 1u, 0u, size, 0u, 0u, 0u, 0u, (unsigned int)strlen(name) + 1, 0u);
	archive_put(a, header, 110);
	archive_put(a, name, strlen(name) + 1);
	archive_pad(a);
}

/* Adds the files and directories under `dir` (named `name` in the archive). */
static void archive_tree(struct archive *a, const char *dir, const char *name)
{
	DIR *d = opendir(dir);
	struct dirent *e;

	if (!d)
		return;
	while ((e = readdir(d))) {
		char path[512], entry[512], buf[65536];
		struct stat st;
		int fd;
		ssize_t n;

		if (e->d_name[0] == '.' || (!*name && (strcmp(e->d_name, "in") == 0 || strcmp(e->d_name, "update") == 0)))
			continue;
		snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
		snprintf(entry, sizeof entry, "%s%s%s", name, *name ? "/" : "", e->d_name);
		if (lstat(path, &st) != 0)
			continue;
		if (S_ISDIR(st.st_mode)) {
			archive_entry(a, entry, S_IFDIR | 0755, 0);
			archive_tree(a, path, entry);
			continue;
		}
		if (!S_ISREG(st.st_mode) || (fd = open(path, O_RDONLY)) < 0)
			continue;
		archive_entry(a, entry, S_IFREG | 0644, (unsigned long)st.st_size);
		while ((n = read(fd, buf, sizeof buf)) > 0)
			archive_put(a, buf, (size_t)n);
		close(fd);
		archive_pad(a);
	}
	closedir(d);
}

/* The first of the devices listed in /host/results-to (one a line) that
 * opens, waiting for the card to be found. */
static int open_results_device(char *device, size_t size)
{
	int tries, fd;

	for (tries = 0; tries < 300; tries++) {
		FILE *f = fopen("/host/results-to", "r");

		if (!f)
			return -1;
		while (fgets(device, (int)size, f)) {
			device[strcspn(device, "\n")] = '\0';
			if ((fd = open(device, O_WRONLY)) >= 0) {
				fclose(f);
				return fd;
			}
		}
		fclose(f);
		usleep(100000);
	}
	return -1;
}

static void send_results(void)
{
	char device[128] = "";
	struct archive a = {-1, 0, 0, 0};

	if (access("/host/results-to", F_OK) != 0)
		return;
	a.fd = open_results_device(device, sizeof device);
	if (a.fd < 0) {
		fprintf(stderr, "init: no results device of /host/results-to opens\n");
		return;
	}
	archive_tree(&a, "/host", "");
	archive_entry(&a, "TRAILER!!!", 0, 0);
	if (a.failed || fsync(a.fd) != 0)
		fprintf(stderr, "init: writing the results to %s failed\n", device);
	close(a.fd);
}

static int run_init(void)
{
	pid_t child;
	int status = 0;
	int local;

	mount("proc", "/proc", "proc", 0, NULL);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
	mkdir("/dev/shm", 01777);
	mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777");
	load_modules();
	local = access("/host/job.sh", F_OK) == 0;
	if (!local && mount("host", "/host", "9p", 0, "trans=virtio,version=9p2000.L,msize=262144") != 0)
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
	if (local) {
		send_results();
		fprintf(stderr, "vm: job done\n");
	}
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

static int run_insmod(int argc, char **argv)
{
	char params[1024] = "";
	int fd, i;

	if (argc < 2) {
		fprintf(stderr, "usage: insmod FILE [PARAM=VALUE...]\n");
		return 1;
	}
	for (i = 2; i < argc; i++) {
		strncat(params, argv[i], sizeof params - strlen(params) - 2);
		strcat(params, " ");
	}
	fd = open(argv[1], O_RDONLY | O_CLOEXEC);
	if (fd < 0 || syscall(SYS_finit_module, fd, params, 0) != 0) {
		fprintf(stderr, "insmod: %s: %s\n", argv[1], strerror(errno));
		return 1;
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
	if (strcmp(name, "insmod") == 0)
		return run_insmod(argc, argv);
	fprintf(stderr, "%s: called as init, flash_erase, mtd-badblocks or insmod\n", name);
	return 2;
}
