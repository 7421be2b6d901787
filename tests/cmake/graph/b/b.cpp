// Defines b(), which returns 0 and needs no header.
int b() { return 0; }
