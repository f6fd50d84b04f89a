/*
 * Passes the command line to app_main and returns its result as the exit status.
 */
#include "main/app_main.h"

int main(int argc, char** argv) { return velmora::app_main(argc, argv); }
