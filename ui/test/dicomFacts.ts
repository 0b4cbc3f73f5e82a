// DICOM facts as the host gives them (plugin:file_grants|dicom_facts), for tests of the page's checks: the host
// reads the headers, so a test names what each granted file's header holds.

import type { DicomFacts, DicomFactsAnswer } from "../host/grants";
import type { FakeHost } from "./fakeHost";

/** The facts of a DICOM file naming `patientName` ("=" between its groups, as the header writes it). */
export function dicomFacts(patientName = "", patientId = "", more: Partial<DicomFacts> = {}): DicomFacts {
  const [alphabetic = "", ideographic = "", phonetic = ""] = patientName.split("=");
  return {
    kind: "dicom",
    patientName,
    nameGroups: { alphabetic, ideographic, phonetic },
    patientId,
    studyUid: "1.2.3",
    seriesUid: "1.2.3.4",
    sopInstanceUid: "1.2.3.4.5",
    modality: "CT",
    index: false,
    ...more,
  };
}

/**
 * Makes the fake host answer dicom_facts from `answers` (by grant); a grant not there answers as the host
 * answers one it does not know.
 */
export function answerDicomFacts(host: FakeHost, answers: ReadonlyMap<string, DicomFactsAnswer>): void {
  host.commands["plugin:file_grants|dicom_facts"] = (args) =>
    (args.ids as string[]).map(
      (id): DicomFactsAnswer => answers.get(id) ?? { kind: "unreadable", error: "Unknown file grant" },
    );
}
