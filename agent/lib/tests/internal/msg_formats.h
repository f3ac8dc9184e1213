// The reference formats that programs registered for their own message
// numbers (kiv_register_msg_formats).
#ifndef LIBTEST_MSG_FORMATS_H
#define LIBTEST_MSG_FORMATS_H

// The registered format of msg_no, or nullptr when none was registered.
const char *registered_msg_format(int msg_no);

#endif
