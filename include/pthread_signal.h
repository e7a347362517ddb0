/*
 * Stand-in for the header that the C runtime's <signal.h> includes by
 * name. quorv delivers no signals to threads (pthread_kill only tests a
 * thread with signal 0), so there is nothing to declare.
 */
#ifndef QUORV_PTHREAD_SIGNAL_STANDIN_H
#define QUORV_PTHREAD_SIGNAL_STANDIN_H
#endif
