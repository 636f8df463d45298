// "name:size,name:size,..." from the start of a chip into a partition
// table, for the two modules that lay the recorder's flash out.
#include <linux/mtd/partitions.h>
#include <linux/slab.h>
#include <linux/string.h>

#define RECORDER_MAX_PARTS 10

static char recorder_names[RECORDER_MAX_PARTS][16];

static int recorder_parse_parts(const char *text, struct mtd_partition *table)
{
	char *copy = kstrdup(text, GFP_KERNEL), *cursor = copy, *item;
	unsigned long long offset = 0;
	int count = 0;

	if (!copy)
		return -ENOMEM;
	while ((item = strsep(&cursor, ",")) && count < RECORDER_MAX_PARTS) {
		char *colon = strchr(item, ':');
		unsigned long long size;

		if (!colon || kstrtoull(colon + 1, 0, &size)) {
			kfree(copy);
			return -EINVAL;
		}
		*colon = '\0';
		strscpy(recorder_names[count], item, sizeof(recorder_names[count]));
		table[count].name = recorder_names[count];
		table[count].offset = offset;
		table[count].size = size;
		offset += size;
		count++;
	}
	kfree(copy);
	return count;
}
