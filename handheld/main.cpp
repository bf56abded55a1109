#include <cstdio>
int main() { std::puts("modhaul-handheld: not built yet"); return 1; }
