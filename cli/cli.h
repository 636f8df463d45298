// The command-line front end: the entry point, the options and usage text,
// the fixed order of the image actions, the result log and the reports.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The program's entry point on whatever Os is installed; ends the process.
int update_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif
