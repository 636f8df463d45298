/* A simulated recorder for the C consumer: a factory-fresh board in a new
 * temporary directory, installed as the operating system the library talks
 * to, so a C program can drive the flash functions as on the recorder. */
#ifndef CONSUMER_SIMULATED_BOARD_H
#define CONSUMER_SIMULATED_BOARD_H

#ifdef __cplusplus
extern "C" {
#endif

/* The board's directory, or null after a message. */
const char *consumer_simulated_board(void);
/* Makes an upgrade image in the board's directory with a boot loader of
 * version `bld_ver`, a kernel and a root file system, and returns its path
 * (valid until the next call), or null after a message. */
const char *consumer_make_image(const char *name, unsigned bld_ver);
/* Sets a board.conf key (a fault, say) and starts the board again with it;
 * 0, or -1 after a message. */
int consumer_set_conf(const char *key, const char *value);
/* Takes the board away again and removes its directory. */
void consumer_remove_board(void);

#ifdef __cplusplus
}
#endif

#endif
