// The mail and groupware server. It takes no arguments: everything it needs
// comes from orvo.conf, the system configuration and the settings database.
#include "internal/start.h"

int main() { return orvo::Main(ORVO_VERSION); }
