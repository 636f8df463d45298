// The recorder's NAND partitions on nandsim's chip. nandsim registers its
// chip as "NAND simulator partition 0" and the stock kernel reads no
// mtdparts=, so this deletes that partition and adds the named ones on the
// chip itself; they take the lowest free indices (mtd2 onwards after the
// NOR).
#include <linux/init.h>
#include <linux/module.h>
#include <linux/mtd/mtd.h>

#include "recorder_parts.h"

static char *parts = "";
module_param(parts, charp, 0444);
MODULE_PARM_DESC(parts, "name:size,... from the start of the chip");

static int __init recorder_nand_init(void)
{
	struct mtd_partition table[RECORDER_MAX_PARTS];
	struct mtd_info *part, *chip;
	int count = recorder_parse_parts(parts, table), index, i, err;

	if (count <= 0)
		return -EINVAL;
	part = get_mtd_device_nm("NAND simulator partition 0");
	if (IS_ERR(part))
		return PTR_ERR(part);
	chip = part->parent;
	index = part->index;
	put_mtd_device(part);
	if (!chip)
		return -ENODEV;
	err = mtd_del_partition(chip, index);
	for (i = 0; !err && i < count; i++)
		err = mtd_add_partition(chip, table[i].name, table[i].offset, table[i].size);
	return err;
}

static void __exit recorder_nand_exit(void)
{
}

module_init(recorder_nand_init);
module_exit(recorder_nand_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("The recorder's NAND partitions on nandsim's chip");
