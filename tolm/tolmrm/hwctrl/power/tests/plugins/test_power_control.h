/* The controls of the test power plug-in (test_power.cpp), which a test reaches with dlsym on
 * the loaded library. Every function catches everything. Names ("SP1") are control point
 * names as requests carry them; targets are node identifiers. */
#ifndef HWCTRL_TEST_POWER_CONTROL_H
#define HWCTRL_TEST_POWER_CONTROL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Forget every answer, registration, hold and log line (the init count stays). */
void tp_reset(void);
/* What a query answers for target: a state text (NULL: no text) or, with error non-zero, an
 * error record. A target without an answer gets an error. */
void tp_set_answer(const char* target, const char* text, int error);
/* The result a node-power-changed registration answers for target (default 0). */
void tp_set_register_result(const char* target, int result);
/* Non-zero: every query waits until the hold is lifted (tp_hold_queries(0)). */
void tp_hold_queries(int hold);
/* Queries waiting in a hold now. */
int tp_held_queries(void);
/* The calls so far, one line each, malloc'd (free it): "query SP1 marker=1 n1,n2",
 * "registerNodePowerChanged SP1 n1,n2", "registerConnectionLost SP1", "unregister SP1",
 * "init", "cleanup". */
char* tp_log(void);
void tp_clear_log(void);
/* hc_init calls not yet undone by hc_cleanup. */
int tp_init_count(void);
/* Delivers an event on a thread of the plug-in, under its event lock, and waits for it.
 * Answers 1 when a registration took it, 0 when none did. target_name and state as the
 * control point reports them; the event's hostname is NULL. */
int tp_power_event(const char* cp, const char* target, const char* state);
int tp_connection_lost(const char* cp);
int tp_reconnect(const char* cp);

#ifdef __cplusplus
}
#endif

#endif
