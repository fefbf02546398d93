/*
 * Passes the command line to tarvokMain and returns its exit status.
 */
#include "entry.hpp"

int main(int argc, char** argv) { return tarvokMain(argc, argv); }
