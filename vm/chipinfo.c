/* The chip-info record as a program on the recorder would get it: through
 * the library's C interface, with the boot environment loaded. Prints the
 * result and the 32 bytes (a zero byte as '.'); exits with the result. */
#include <stdio.h>

#include "board/board.h"
#include "env/env.h"

int main(void)
{
	char record[32];
	int result, i;

	if (env_init() != 0)
		printf("chipinfo: the boot environment did not load\n");
	result = bvchip_read(record);
	printf("bvchip_read: %d\nrecord: ", result);
	for (i = 0; i < 32; i++)
		putchar(record[i] ? record[i] : '.');
	putchar('\n');
	env_deinit();
	return result == 0 ? 0 : 1;
}
