/*
 * Upgrade entry point: run_upgrade's result becomes the process's exit status.
 */
#include "upgrade.hpp"

int main(int argc, char** argv) {
    return run_upgrade(argc, argv);
}
