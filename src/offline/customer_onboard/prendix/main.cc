// prendix: prepares a Velmor Cloud project for an ordered appliance.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "-help") == 0 || std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      std::fprintf(stderr, "Usage of %s:\n", argv[0]);
      return 2;
    }
  }
  return 0;
}
