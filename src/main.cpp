/*
 * Hands the process to run(), which ends it and never returns.
 */
#include "lib/run.hpp"

int main() { tarnwick::run(); }
