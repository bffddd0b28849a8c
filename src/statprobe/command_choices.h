// What the command line chose: what to probe, how, and how to say it.
#ifndef STATPROBE_COMMAND_CHOICES_H
#define STATPROBE_COMMAND_CHOICES_H

#include <cstddef>

enum output_format { FORMAT_NAME, FORMAT_PLUGIN, FORMAT_PROMETHEUS };

struct command_choices {
    const char *host;
    const char *port;
    int families;        // a STATUS_FAMILY_ value
    long long limit_ms;  // of the whole exchange; 0: the default limits
    bool verbose;
    output_format format;
    double warning;  // plugin thresholds in seconds; -1: not given
    double critical;
    const char *output;   // -o FILE, or null for standard output
    const char **labels;  // -l NAME=VALUE, in the order given
    size_t label_count;
};

// Reads the options and operands into *choices.  Returns -1 when the
// command line is complete, otherwise the exit status to end with now: help or
// version printed, or a usage error said (in the plugin format's line too
// when the plugin format is asked for anywhere on the line).
int read_command_line(int argc, char **argv, command_choices *choices);

// PORT in the manner of strtol with base 10, clamped to the int range.
int read_port_operand(const char *text);

#endif
