// The recorder's SPI NOR on a stock kernel: a "physmap-flash" device over
// QEMU's pflash, so the kernel's own CFI driver (cfi_cmdset_0001) serves
// it, with the partitions "uboot" and "env". Loaded before nandsim, so they
// take mtd0 and mtd1 as on the recorder.
#include <linux/init.h>
#include <linux/module.h>
#include <linux/mtd/physmap.h>
#include <linux/platform_device.h>

#include "recorder_parts.h"

static unsigned long base;
module_param(base, ulong, 0444);
MODULE_PARM_DESC(base, "physical address of the pflash");
static unsigned long size;
module_param(size, ulong, 0444);
MODULE_PARM_DESC(size, "its size (a power of two)");
static char *parts = "uboot:0x80000,env:0x20000";
module_param(parts, charp, 0444);

static struct mtd_partition table[RECORDER_MAX_PARTS];
static struct physmap_flash_data data;
static struct platform_device *device;

static int __init recorder_nor_init(void)
{
	struct resource res = DEFINE_RES_MEM(base, size);
	int count = recorder_parse_parts(parts, table);

	if (count <= 0 || !base || !size)
		return -EINVAL;
	data.width = 1;  // QEMU's pc pflash is one byte wide
	data.parts = table;
	data.nr_parts = count;
	device = platform_device_register_resndata(NULL, "physmap-flash", 0, &res, 1, &data, sizeof(data));
	return PTR_ERR_OR_ZERO(device);
}

static void __exit recorder_nor_exit(void)
{
	platform_device_unregister(device);
}

module_init(recorder_nor_init);
module_exit(recorder_nor_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("The recorder's NOR partitions over QEMU's pflash");
