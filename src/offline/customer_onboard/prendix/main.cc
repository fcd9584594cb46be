// prendix: prepares a Velmor Cloud project for an ordered appliance.
#include "base/velmor/init.h"

int main(int argc, char** argv) {
  velmor::InitVelmor();
  velmor::Init(argc, argv);
  return 0;
}
