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
/* Takes the board away again and removes its directory. */
void consumer_remove_board(void);

#ifdef __cplusplus
}
#endif

#endif
