/*
 * Declares the function returning the greeting; the include guard keeps repeated inclusion
 * harmless.
 */
#ifndef GREETING_H
#define GREETING_H

const char *greeting(void);

#endif
