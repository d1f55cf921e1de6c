// Entry point of korvane-agent-proxy; everything else starts in run().
#include "proxy/service.h"

int main() { return kap::proxy::run(); }
