#include "ecatsim.h"
int main() { return 0; }
