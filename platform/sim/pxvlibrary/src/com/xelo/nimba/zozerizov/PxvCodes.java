package com.xelo.nimba.zozerizov;

/**
 * The return codes of the class's methods: 0 is success, every failure is one of these. The
 * power plug-in turns each into its message; the connect retries skip the codes that another
 * attempt cannot mend (credentials, unsupported commands, unknown nodes).
 */
final class PxvCodes {
    static final int OK = 0;
    static final int EXCEPTION = -900;
    static final int IO_EXCEPTION = -901;
    static final int SP_EXCEPTION = -902;
    static final int CREDENTIALS_FILE_NOT_FOUND = -903;
    static final int UNKNOWN_HOST = -904;
    static final int CREDENTIALS_REFUSED = -905;
    static final int DRIVER_STARTUP_FAILURE = -906;
    static final int NODE_NOT_FOUND = -907;
    static final int UNKNOWN_POWER_STATE = -908;
    static final int OPERATION_FAILED = -909;
    static final int COMMAND_FAILED = -913;
    static final int INVALID_COMMAND_DATA = -914;
    static final int UNSUPPORTED_COMMAND = -916;
    static final int CONNECTION_ALREADY_ESTABLISHED = -917;
    static final int BUFFER_OVERFLOW = -919;
    static final int SESSION_INVALID = -923;
    static final int TIMEOUT = -924;
    static final int INVALID_SP_ADDRESS = -925;
    static final int DATA_INVALID = -926;
    static final int COMMAND_BUFFER_LENGTH = -927;
    static final int NO_CONNECTION = -930;
    static final int INVALID_CREDENTIALS_FILE = -931;
    static final int INVALID_ARGUMENT = -932;

    private PxvCodes() {}
}
