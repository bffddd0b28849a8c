/* The probe as a C program makes it with libstatprobe: query_line_status,
 * the name printed.  Linked against the static and the shared library, it
 * shows what loading libstatprobe.so costs a program at start. */
#include <glib.h>
#include <statprobe/status_query.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    char *name;

    if (argc != 3)
        return 1;
    name = query_line_status(argv[1], (int)strtol(argv[2], NULL, 10));
    if (name == NULL)
        return 1;
    puts(name);
    g_free(name);
    return 0;
}
