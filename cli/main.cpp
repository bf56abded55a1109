#include "api/modhaul.h"
#include <cstdio>
int main() { std::fputs("Usage: Modhaul [-p<pin>] [-d0|-d1] [-w<password>] [-q] <command>\n", stderr); return 255; }
