/*
 * Stand-in for the header that the C runtime's <unistd.h> includes by
 * name. It adds nothing: the POSIX feature macros of threads come with
 * quorv's own <pthread.h>.
 */
#ifndef QUORV_PTHREAD_UNISTD_STANDIN_H
#define QUORV_PTHREAD_UNISTD_STANDIN_H
#endif
