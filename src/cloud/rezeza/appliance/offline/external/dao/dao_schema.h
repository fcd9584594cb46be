// Registration of the appliance back office's records schema.
#pragma once

namespace cloud::ingest::appliance::rezeza::external::dao {

// Brings up the main-version and producer packages (in that order) and the
// other schemas the file imports, then registers the file. No service.
void InitDaoSchema();

}  // namespace cloud::ingest::appliance::rezeza::external::dao
