// The fixed driver's report messages and the error numbers they stand for,
// which are also the run's exit status.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tv {

// The error number that a report's message stands for: the run's exit status.
inline int number_of(const std::string& message) {
  static const std::pair<const char*, int> kNumbers[] = {
      {"Unzulässiger Funktionsaufruf", 5}, {"Speicherkapazität reicht nicht aus", 7},
      {"Datei nicht gefunden", 53},        {"Geräte-E/A-Fehler", 57},
      {"Diskette/Festplatte voll", 61},    {"Eingabe nach Dateiende", 62},
      {"Unzulässiger Dateiname", 64},      {"Zu viele Dateien", 67},
      {"Zugriff nicht gestattet", 70},     {"Diskette nicht bereit", 71},
      {"Datenträgerfehler", 72},           {"Pfad-/Datei-Zugriffsfehler", 75},
      {"Pfad nicht gefunden", 76}};
  for (const auto& [text, number] : kNumbers)
    if (message == text) return number;
  ADD_FAILURE() << "no error number for \"" << message << "\"";
  return -1;
}

}  // namespace tv
