// Upgrade control: the run sequence and the steps it owns.
#pragma once

// One upgrade run; the result becomes the exit status (-1 is 255).
int run_upgrade(int argc, char** argv);

// Stops the services, deletes the staged archive and, unless ONVIF, detaches from the launcher.
void prepare_device();

// The crypto library's set-up and tear-down, once each per process.
void crypto_setup();
void crypto_teardown();
