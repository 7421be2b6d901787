// Defines a(), which returns 0 and calls nothing else.
int a() { return 0; }
