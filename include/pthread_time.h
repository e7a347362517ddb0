/*
 * Stand-in for the header that the C runtime's <time.h> includes by name.
 * quorv provides no POSIX clock functions; this file exists only so that
 * no other threads library's header is ever read in a quorv build.
 */
#ifndef QUORV_PTHREAD_TIME_STANDIN_H
#define QUORV_PTHREAD_TIME_STANDIN_H
#endif
