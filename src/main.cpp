/*
 * Entry point: all start-up and running is left to tolvane_app_lib::run.
 */
#include "lib.hpp"

int main() { tolvane_app_lib::run(); }
