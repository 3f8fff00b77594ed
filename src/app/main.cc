#include "app/app.h"

int main() { return vornelle::run_server(); }
