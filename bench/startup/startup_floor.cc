// bench_startup_floor: an empty program linked against everything the tool
// links, so that its run time is what loading and relocating the shared
// libraries costs before any code of ours runs: the floor of `prendix
// --version` on this machine.
int main() { return 0; }
