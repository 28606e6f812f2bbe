// PARSE(head, size): in a bare loop built with -DPARSE_HEADS and
// bench/beast_head.cpp, each head it counts is also parsed by Beast (the part
// of it in the bytes at hand, in the rare case it began in earlier ones), so
// that the loop is the floor of a server that parses every request with
// Beast. Otherwise nothing.
#pragma once

#include <stddef.h>

#ifdef PARSE_HEADS
int parse_head(const char *head, size_t size);
#define PARSE(head, size) (void)parse_head(head, size)
#else
#define PARSE(head, size) ((void)(head), (void)(size))
#endif
