// How the records of the relay settings meet the settings loader: the field
// names under which each record's settings are looked up (compared without
// regard to case, so "log.outputFile" finds OutputFile). The records are the
// logger's, the store's and the message queue's own; these visitors stand in
// their namespaces so that the loader finds them.
#pragma once

#include "sdk/data_relay/config/config.h"

namespace kestrune::logger {

template <class V>
void settingsFields(Syslog& s, V& v) {
  v("ServiceName", s.ServiceName);
  v("ProjectId", s.ProjectId);
}

template <class V>
void settingsFields(Config& c, V& v) {
  v("Level", c.Level);
  v("Format", c.Format);
  v("Output", c.Output);
  v("OutputFile", c.OutputFile);
  v("MaxAge", c.MaxAge);
  v("RotationTime", c.RotationTime);
  v("RotationSize", c.RotationSize);
  v("RotationCount", c.RotationCount);
  v("Syslog", c.Syslog);
}

}  // namespace kestrune::logger

namespace kestrune::etcd {

template <class V>
void settingsFields(Config& c, V& v) {
  v("Endpoints", c.Endpoints);
  v("DialTimeout", c.DialTimeout);
  v("Username", c.Username);
  v("Password", c.Password);
  v("AutoSyncInterval", c.AutoSyncInterval);
}

}  // namespace kestrune::etcd

namespace kestrune::mq {

template <class V>
void settingsFields(MQTTConfig& c, V& v) {
  v("Host", c.Host);
  v("Port", c.Port);
  v("Username", c.Username);
  v("Password", c.Password);
  v("KeepAlive", c.KeepAlive);
  v("ConnectTimeout", c.ConnectTimeout);
  v("ProtocolVersion", c.ProtocolVersion);
}

template <class V>
void settingsFields(RabbitMQConfig& c, V& v) {
  v("Host", c.Host);
  v("Port", c.Port);
  v("Username", c.Username);
  v("Password", c.Password);
  v("VHost", c.VHost);
  v("Exchange", c.Exchange);
  v("Queue", c.Queue);
}

template <class V>
void settingsFields(KafkaConfig& c, V& v) {
  v("Brokers", c.Brokers);
  v("Version", c.Version);
  v("GroupID", c.GroupID);
  v("ClientID", c.ClientID);
  v("MaxOpenRequests", c.MaxOpenRequests);
  v("Balancer", c.Balancer);
  v("Partition", c.Partition);
  v("AutoCommit", c.AutoCommit);
}

template <class V>
void settingsFields(Config& c, V& v) {
  v("Type", c.Type);
  v("Timeout", c.Timeout);
  v("MQTT", c.MQTT);
  v("Rabbit", c.Rabbit);
  v("Kafka", c.Kafka);
}

}  // namespace kestrune::mq

namespace kestrune::data_relay::config {

template <class V>
void settingsFields(Service& s, V& v) {
  v("ID", s.ID);
  v("Name", s.Name);
}

template <class V>
void settingsFields(Pprof& p, V& v) {
  v("Enable", p.Enable);
  v("Host", p.Host);
  v("Port", p.Port);
}

template <class V>
void settingsFields(App& a, V& v) {
  v("API", a.API);  // decoded under the platform client's JSON keys
}

template <class V>
void settingsFields(Config& c, V& v) {
  v("Log", c.Log);
  v("InstanceID", c.InstanceID);
  v("Project", c.Project);
  v("Service", c.Service);
  v("DataRelayGrpc", c.DataRelayGrpc);
  v("Pprof", c.Pprof);
  v("EtcdConfig", c.EtcdConfig);
  v("Etcd", c.Etcd);
  v("App", c.App);
  v("MQ", c.MQ);
}

}  // namespace kestrune::data_relay::config
