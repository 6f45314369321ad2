// Power-status polling: one poll of one control point (powerStatusUpdate), the retry poll, the
// thread entries the daemon calls plug-ins on, and the argument they share.
//
// A poll asks the control point's plug-in "query" for its nodes and sets each node's
// PowerStatus: exactly "on" 1, exactly "off" 0, anything else (an error, another text, no
// text) 127, and a node at 127 goes on the retry list. With events the same commands are then
// registered for node power changes (a node whose registration fails goes on the retry list,
// one that registers leaves it); without events the next periodic poll is queued. No lock is
// held while the plug-in runs.
#pragma once

#include "hc/hc_plugin.h"

class HwCtrlPointRcp;

// The argument of powerStatusUpdate and of the worker threads (malloc'd; freed once, by the
// thread that waits for the worker or, for a detached poll, by that thread when it ends).
struct QueryStruct {
    hwc* request;         // NULL: the poll builds its own from the node list
    HwCtrlPointRcp* rcp;  // the control point whose plug-in runs the request
};

namespace hwctrl {
class HwNode;
}

// A command for a node: its Hostname, and its HWControlNodeId or, when that is empty, its
// MTMS text. NULL when memory runs out.
cmd_t* commandForNode(hwctrl::HwNode* node);

// One poll of q->rcp; frees the request given in q (q itself is the caller's).
int powerStatusUpdate(QueryStruct* q);
// The retry poll of P (the "retryPowerStatusUpdate" operation).
void retryPowerStatusUpdate(HwCtrlPointRcp* P);

// Thread entries (each answers 0).
int powerStatusUpdateThread(QueryStruct* q);
int UnRegister(QueryStruct* q);
int RegisterConnectionLost(QueryStruct* q);
int RegisterReconnect(QueryStruct* q);
int CleanupAction(HwCtrlPointRcp* rcp);

// The same as pthread start routines.
void* powerStatusUpdateThreadStart(void* q);
// A detached poll: runs the poll, frees q, releases its reservation of the control point and
// tells the class that it ended.
void* detachedPollThreadStart(void* q);
void* unRegisterStart(void* q);
void* registerConnectionLostStart(void* q);
void* registerReconnectStart(void* q);
void* cleanupActionStart(void* rcp);
