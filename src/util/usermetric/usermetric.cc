/*
 * Keeps metrics in one map keyed by name and writes them as Prometheus text, through an HTTP
 * handler or as plain lines. NewGauge and initDrops add entries, and the output methods walk the
 * map through vars_.Do.
 */
#include "util/usermetric/usermetric.h"

#include "cvweb/varz/varz.h"

namespace hollin::usermetric {

void Gauge::WritePrometheus(std::string& out, std::string_view name) const {
  out += "# TYPE ";
  out += name;
  out += " gauge\n";
  if (!help_.empty()) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help_;
    out += '\n';
  }
  out += name;
  out += ' ';
  metrics::AppendFloat(out, m_.Value());
  out += '\n';
}

std::shared_ptr<Gauge> Registry::NewGauge(std::string_view name, std::string help) {
  // The map and the caller share the gauge, so one that is later replaced still accepts Set but is
  // no longer written.
  auto g = std::make_shared<Gauge>(std::move(help));
  vars_.Set(name, g);
  return g;
}

void Registry::initDrops() {
  // One Once covers both counters, so calling either accessor makes both appear in the output.
  initOnce_.Do([this] {
    droppedPacketsInbound_ = NewMultiLabelMapWithRegistry<DropLabels>(
        *this, "corvaned_inbound_dropped_packets_total", "counter",
        "Counts the number of dropped packets received by the node from other peers");
    droppedPacketsOutbound_ = NewMultiLabelMapWithRegistry<DropLabels>(
        *this, "corvaned_outbound_dropped_packets_total", "counter",
        "Counts the number of packets dropped while being sent to other peers");
  });
}

metrics::MultiLabelMap<DropLabels>& Registry::DroppedPacketsInbound() {
  initDrops();
  return *droppedPacketsInbound_;
}

metrics::MultiLabelMap<DropLabels>& Registry::DroppedPacketsOutbound() {
  initDrops();
  return *droppedPacketsOutbound_;
}

void Registry::WritePrometheus(std::string& out) const {
  varz::WriteAll(out, [this](const varz::Visitor& visit) { vars_.Do(visit); });
}

http::HandlerPtr Registry::Handler() const {
  // The callback holds a bare this pointer, so the registry must outlive the handler.
  return varz::ExpvarDoHandler([this](const varz::Visitor& visit) { vars_.Do(visit); });
}

std::string Registry::String() const {
  std::string out;
  vars_.Do([&](const std::string& name, const std::shared_ptr<metrics::Var>& v) {
    out += name;
    out += ": ";
    out += v ? v->String() : "";
    out += '\n';
  });
  return out;
}

}  // namespace hollin::usermetric
