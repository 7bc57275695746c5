// Connections of the platform client to platform services, found by their
// discovery names in the service registry: CreateConn (gRPC), CreateRestConn
// (HTTP), the instance filter Metadata and the look-up facade
// RegistryClient.
#pragma once

#include "apiclient/conn/filter.h"
#include "apiclient/conn/grpc_conn.h"
#include "apiclient/conn/registry.h"
#include "apiclient/conn/registry_client.h"
#include "apiclient/conn/rest_conn.h"
