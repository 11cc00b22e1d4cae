// The stream routes of the web UI's API (/api/processes) and of the machine
// API (/api/v1/processes): list, read, create, change, delete, copy, start,
// stop and restart streams, and read a stream's stored lines, sessions and
// reports. Handlers without state of their own, bound at registration to the
// services they use; safe from any thread.
#pragma once
#include "transport/http.h"
#include "transport/router.h"

namespace services {
class Services;
}

namespace transport::rest {

// Adds the routes of "/api/processes" and of its nested "/{id}/log" router.
// A log clear runs on `long_storage` when there is one (holding no thread
// of its route while it waits there), else with its route.
void registerProcessRoutes(Router& processes, Router& log, services::Services& s,
                           WorkRunner long_storage = {});
// Adds the routes of "/api/v1/processes".
void registerProcessRoutesV1(Router& processes, services::Services& s);

// Every stream's display record in table order; null when there are none.
void getProcessListStatusHandler(services::Services& s, const Request& req, Response& res);
// The descriptions, all or those of the "group" query parameter; [] for none.
void getProcessListHandler(services::Services& s, const Request& req, Response& res);
// The description (a direct stream's with its command), or null.
void getProcess(services::Services& s, const Request& req, Response& res);
// The display record, or null.
void getProcessStatus(services::Services& s, const Request& req, Response& res);
// 201 with the stored description of the new stream; a body id is refused.
void createProcess(services::Services& s, const Request& req, Response& res);
// Replaces the stream of the path id by the body's description; 200, empty.
void updateProcess(services::Services& s, const Request& req, Response& res);
void deleteProcess(services::Services& s, const Request& req, Response& res);
// 201 with the description of the inactive copy.
void copyProcess(services::Services& s, const Request& req, Response& res);
// Queue the start, stop or restart; the answer does not wait for it.
void startProcess(services::Services& s, const Request& req, Response& res);
void stopProcess(services::Services& s, const Request& req, Response& res);
void restartProcess(services::Services& s, const Request& req, Response& res);
// The log query: the body is a LogFilter, the path parameter "len" the most
// lines (0 none, negative all); 201 with the lines newest first, or null.
void logProcess(services::Services& s, const Request& req, Response& res);
// Deletes the stream's stored lines; 204.
void deleteLog(services::Services& s, const Request& req, Response& res);
// 201 with the report of the session that the end event {id} closed.
void getReport(services::Services& s, const Request& req, Response& res);
// 201 with the stream's events oldest first, or null.
void getStreamEvents(services::Services& s, const Request& req, Response& res);

}  // namespace transport::rest
