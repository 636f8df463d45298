/* The virtual recorder's door to the kernel's UBI, one static binary:
 *   ubi_tool attach MTD [BEB]     attaches /dev/mtdMTD through /dev/ubi_ctrl
 *                                 (BEB: bad erase blocks to reserve for per
 *                                 1024, 0 for the kernel's default) and
 *                                 prints the new UBI device's number;
 *   ubi_tool detach UBI           detaches UBI device UBI;
 *   ubi_tool mkvol DEV NAME BYTES makes the dynamic volume NAME of BYTES
 *                                 bytes on the UBI device DEV (/dev/ubi0);
 *   ubi_tool eccstats MTD         prints /dev/mtdMTD's ECC statistics
 *                                 (ECCGETSTATS): corrected and failed;
 *   ubi_tool counters MTD         prints each good erase block's erase
 *                                 counter from its raw header, one a line
 *                                 ("-" for a block without a valid one).
 * With these the kernel's own UBI and UBIFS make a root file system on an
 * erased partition (UBIFS formats an empty volume when it is first
 * mounted), and attach and mount the one an update installed.
 * Written for this project from the kernel's ioctl interface alone. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <mtd/ubi-user.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static long number(const char *text)
{
	char *end;
	long value = strtol(text, &end, 0);

	if (*text == '\0' || *end != '\0') {
		fprintf(stderr, "ubi_tool: not a number: %s\n", text);
		exit(2);
	}
	return value;
}

static int control(unsigned long request, void *arg, const char *what)
{
	int fd = open("/dev/ubi_ctrl", O_RDONLY | O_CLOEXEC), result;

	if (fd < 0) {
		fprintf(stderr, "ubi_tool: /dev/ubi_ctrl: %s\n", strerror(errno));
		return -1;
	}
	result = ioctl(fd, request, arg);
	if (result < 0)
		fprintf(stderr, "ubi_tool: %s: %s\n", what, strerror(errno));
	close(fd);
	return result;
}

static int attach(const char *mtd, const char *beb)
{
	struct ubi_attach_req req;

	memset(&req, 0, sizeof req);
	req.ubi_num = UBI_DEV_NUM_AUTO;
	req.mtd_num = (int)number(mtd);
	req.max_beb_per1024 = (short)(beb ? number(beb) : 0);
	if (control(UBI_IOCATT, &req, "attach") < 0)
		return 1;
	printf("%d\n", req.ubi_num);
	return 0;
}

static int detach(const char *ubi)
{
	int num = (int)number(ubi);

	return control(UBI_IOCDET, &num, "detach") < 0;
}

static int make_volume(const char *dev, const char *name, const char *bytes)
{
	struct ubi_mkvol_req req;
	int fd;

	memset(&req, 0, sizeof req);
	if (strlen(name) > UBI_MAX_VOLUME_NAME) {
		fprintf(stderr, "ubi_tool: volume name too long: %s\n", name);
		return 2;
	}
	req.vol_id = UBI_VOL_NUM_AUTO;
	req.alignment = 1;
	req.bytes = strtoll(bytes, NULL, 0);
	req.vol_type = UBI_DYNAMIC_VOLUME;
	req.name_len = (short)strlen(name);
	strcpy(req.name, name);
	fd = open(dev, O_RDONLY | O_CLOEXEC);
	if (fd < 0 || ioctl(fd, UBI_IOCMKVOL, &req) < 0) {
		fprintf(stderr, "ubi_tool: making volume %s on %s: %s\n", name, dev, strerror(errno));
		if (fd >= 0)
			close(fd);
		return 1;
	}
	close(fd);
	return 0;
}

static int open_mtd(const char *mtd)
{
	char path[32];
	int fd;

	snprintf(path, sizeof path, "/dev/mtd%ld", number(mtd));
	fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		fprintf(stderr, "ubi_tool: %s: %s\n", path, strerror(errno));
	return fd;
}

static int ecc_stats(const char *mtd)
{
	struct mtd_ecc_stats stats;
	int fd = open_mtd(mtd);

	if (fd < 0)
		return 1;
	if (ioctl(fd, ECCGETSTATS, &stats) != 0) {
		fprintf(stderr, "ubi_tool: ECCGETSTATS: %s\n", strerror(errno));
		close(fd);
		return 1;
	}
	printf("%u %u\n", stats.corrected, stats.failed);
	close(fd);
	return 0;
}

static uint32_t be32(const unsigned char *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* UBI's CRC: the CRC-32 polynomial from 0xFFFFFFFF, no final inversion. */
static uint32_t ubi_crc(const unsigned char *p, size_t n)
{
	uint32_t crc = 0xFFFFFFFFu;
	int bit;

	while (n--) {
		crc ^= *p++;
		for (bit = 0; bit < 8; ++bit)
			crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
	}
	return crc;
}

static int counters(const char *mtd)
{
	struct mtd_info_user info;
	unsigned char header[64];
	unsigned long long count;
	loff_t at;
	int fd = open_mtd(mtd), i;

	if (fd < 0)
		return 1;
	if (ioctl(fd, MEMGETINFO, &info) != 0 || info.erasesize == 0) {
		fprintf(stderr, "ubi_tool: MEMGETINFO: %s\n", strerror(errno));
		close(fd);
		return 1;
	}
	for (at = 0; at + info.erasesize <= info.size; at += info.erasesize) {
		if (ioctl(fd, MEMGETBADBLOCK, &at) > 0)
			continue;
		if (pread(fd, header, sizeof header, at) != (ssize_t)sizeof header ||
		    be32(header) != 0x55424923 || ubi_crc(header, 60) != be32(header + 60)) {
			printf("-\n");
			continue;
		}
		for (count = 0, i = 8; i < 16; ++i)
			count = count << 8 | header[i];
		printf("%llu\n", count);
	}
	close(fd);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "eccstats") == 0)
		return ecc_stats(argv[2]);
	if (argc == 3 && strcmp(argv[1], "counters") == 0)
		return counters(argv[2]);
	if (argc >= 3 && argc <= 4 && strcmp(argv[1], "attach") == 0)
		return attach(argv[2], argc == 4 ? argv[3] : NULL);
	if (argc == 3 && strcmp(argv[1], "detach") == 0)
		return detach(argv[2]);
	if (argc == 5 && strcmp(argv[1], "mkvol") == 0)
		return make_volume(argv[2], argv[3], argv[4]);
	fprintf(stderr, "usage: ubi_tool attach MTD [BEB] | detach UBI | mkvol DEV NAME BYTES | eccstats MTD | "
		"counters MTD\n");
	return 2;
}
