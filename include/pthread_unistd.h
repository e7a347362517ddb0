/*
 * Stand-in for the header that the C runtime's <unistd.h> includes by
 * name. It adds the feature macros of the CPU-time clocks, which POSIX
 * programs look for here; those of threads come with quorv's own
 * <pthread.h>, and the clocks' with <time.h>.
 */
#ifndef QUORV_PTHREAD_UNISTD_STANDIN_H
#define QUORV_PTHREAD_UNISTD_STANDIN_H

#ifndef _POSIX_CPUTIME
#define _POSIX_CPUTIME 200809L
#endif
#ifndef _POSIX_THREAD_CPUTIME
#define _POSIX_THREAD_CPUTIME 200809L
#endif

#endif
