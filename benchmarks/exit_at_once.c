/* The reference for a refused command line: a C program that exits at once. */
int main(void) { return 0; }
