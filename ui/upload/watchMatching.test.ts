import type { Patient } from "../service/types";
import { dicomFacts } from "../test/dicomFacts";
import { matchWatchedFile, type PatientSearch, type WatchedFileFacts } from "./watchMatching";

const patient = (id: string, firstName: string, lastName: string, externalId?: string | null): Patient => ({
  id,
  firstName,
  lastName,
  externalId,
  orderCount: 0,
});

const anna = patient("p1", "Anna Maria", "Smith", "TW-10148");
const annaTwin = patient("p2", "Anna Maria", "Smith", "TW-20001");
const olivia = patient("p3", "Olivia", "Smith", " tw-10370 ");
const bob = patient("p4", "Bob", "Stone", null);
const zoe = patient("p5", "Zoë", "O'Neill", "TW-55555");

// The service's search: names and ids containing the term, any case.
function service(patients: Patient[]): PatientSearch & { terms: string[] } {
  const terms: string[] = [];
  const search = async (term: string) => {
    terms.push(term);
    const t = term.toLowerCase();
    return patients.filter((p) =>
      [p.firstName, p.lastName, `${p.firstName} ${p.lastName}`, p.externalId ?? ""].some((v) =>
        v.toLowerCase().includes(t),
      ),
    );
  };
  return Object.assign(search, { terms });
}

const dicom = (name: string, id = "", folders: string[] = []): WatchedFileFacts => ({
  dicom: dicomFacts(name, id),
  folders,
});

describe("matching a watched file to a patient", () => {
  it.each<[string, WatchedFileFacts, Patient[], string | null]>([
    ["ID and name agree", dicom("SMITH^ANNA MARIA", "TW-10148"), [anna, annaTwin, olivia], "p1"],
    ["ID in other case and padded, name in another order", dicom("Anna Maria^Smith", "  tw-10370"), [olivia], null],
    ["ID padded on the patient's side, any case", dicom("SMITH^OLIVIA", "TW-10370"), [olivia, anna], "p3"],
    ["ID of a patient with another name", dicom("STONE^BOB", "TW-10148"), [anna, bob], null],
    ["ID that no patient has", dicom("SMITH^ANNA MARIA", "TW-99999"), [anna], null],
    ["ID only, the file naming no one", dicom("", "TW-10148"), [anna], "p1"],
    ["name only, one such patient", dicom("O'NEILL^ZOE"), [zoe, anna], "p5"],
    ["name only, several such patients", dicom("SMITH^ANNA MARIA"), [anna, annaTwin], null],
    ["name only, nobody by that name", dicom("DOE^JANE"), [anna], null],
    ["neither name nor ID", dicom(""), [anna], null],
    ["not DICOM, in a folder named after an ID", { folders: ["2025-03", "TW-10148"] }, [anna, annaTwin], "p1"],
    ["not DICOM, in a folder named after a full name", { folders: ["Bob Stone", "visit 1"] }, [anna, bob], "p4"],
    ["not DICOM, in a folder naming two patients", { folders: ["Anna Maria Smith"] }, [anna, annaTwin], null],
    ["not DICOM, a folder named after part of a name", { folders: ["Smith"] }, [olivia], null],
    ["not DICOM, at the top of the watched folder", { folders: [] }, [anna], null],
  ])("%s", async (_, facts, patients, expected) => {
    const match = await matchWatchedFile(facts, service(patients));
    expect(match.kind === "patient" ? match.patient.id : null).toBe(expected);
    if (match.kind === "unmatched" && facts.dicom) expect(match.found).toEqual(facts.dicom);
  });

  it("searches by the ID first, by the family name when there is no ID, and the nearest folder first", async () => {
    const withId = service([anna]);
    await matchWatchedFile(dicom("SMITH^ANNA MARIA", " TW-10148 "), withId);
    expect(withId.terms).toEqual(["TW-10148"]);
    const nameOnly = service([anna]);
    await matchWatchedFile(dicom("SMITH^ANNA MARIA^^DR"), nameOnly);
    expect(nameOnly.terms).toEqual(["SMITH"]);
    const folders = service([anna, bob]);
    await matchWatchedFile({ folders: ["Bob Stone", "TW-10148"] }, folders);
    expect(folders.terms).toEqual(["TW-10148"]);
  });
});
