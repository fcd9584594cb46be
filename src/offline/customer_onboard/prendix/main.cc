// prendix: prepares a Velmor Cloud project for an ordered appliance.
#include "offline/customer_onboard/prendix/setup/run.h"

int main(int argc, char** argv) { return prendix::Main(argc, argv); }
