#include "demo_data.hpp"

#include "credentials.hpp"
#include "media_types.hpp"
#include "sample_files.hpp"

#include <array>
#include <cstdio>
#include <random>

namespace demo {
namespace {

constexpr Millis day = 24LL * 60 * 60 * 1000;

constexpr std::array<std::string_view, 28> first_names{
    "Olivia", "Liam",  "Emma",  "Noah",  "Amelia", "Oliver", "Isla",   "George", "Ava",  "Arthur",
    "Mia",    "Leo",   "Freya", "Oscar", "Grace",  "Harry",  "Chloe",  "Jack",   "Ella", "Theo",
    "Sofia",  "Henry", "Lily",  "Jacob", "Zara",   "Samuel", "Hannah", "Daniel"};
constexpr std::array<std::string_view, 27> last_names{
    "Smith",  "Jones",   "Taylor", "Brown",  "Williams", "Wilson", "Johnson", "Davies", "Patel",
    "Wright", "Walker",  "Evans",  "Thomas", "Roberts",  "Khan",   "Hughes",  "Green",  "Lewis",
    "Clarke", "Jackson", "Wood",   "Harris", "Martin",   "Cooper", "Ward",    "Moore",  "Murphy"};

// Names the interface must treat with care: last names of several words and letters beyond ASCII.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> special_names{{
    {"Anna", "Maria Smith"},
    {"Lucía", "García López"},
    {"Pieter", "van der Berg"},
    {"Zoë", "O'Neill"},
}};

constexpr int patient_count = 60;

// The bytes are made from kind, while the media type and category are worked out from the name, so
// the extension and the kind must agree.
struct FilePlan {
  const char* name;
  int kind;  // 0 jpeg photo, 1 png picture, 2 pdf, 3 stl, 4 dicom, 5 zip, 6 docx, 7 small png
};

constexpr std::array<FilePlan, 40> file_plan{{
    {"IMG_2041.jpg", 0},         {"treatment-plan.pdf", 2},    {"upper-arch.stl", 3},
    {"IMG_2042.jpg", 0},         {"intraoral-left.png", 1},    {"cbct-slice-001.dcm", 4},
    {"referral-letter.docx", 6}, {"IMG_2057.jpg", 0},          {"lower-arch.stl", 3},
    {"consent-form.pdf", 2},     {"smile-front.jpg", 0},       {"scan-export.zip", 5},
    {"intraoral-right.png", 1},  {"lab-prescription.pdf", 2},  {"IMG_2103.jpg", 0},
    {"shade-tab.png", 7},        {"bite-registration.stl", 3}, {"panoramic.dcm", 4},
    {"IMG_2110.jpg", 0},         {"invoice-2041.pdf", 2},      {"clinical-notes.docx", 6},
    {"occlusal-upper.png", 1},   {"IMG_2115.jpg", 0},          {"crown-prep.stl", 3},
    {"photos-visit-2.zip", 5},   {"periapical-36.dcm", 4},     {"smile-side.jpg", 0},
    {"xray-report.pdf", 2},      {"IMG_2130.jpg", 0},          {"occlusal-lower.png", 1},
    {"aligner-stage-1.stl", 3},  {"follow-up-letter.docx", 6}, {"IMG_2131.jpg", 0},
    {"bitewing-left.dcm", 4},    {"estimate.pdf", 2},          {"IMG_2144.jpg", 0},
    {"retainer-models.zip", 5},  {"post-op-front.jpg", 0},     {"lab-return-note.pdf", 2},
    {"IMG_2150.jpg", 0},
}};

std::string file_bytes(const FilePlan& plan, unsigned index, const Patient& patient) {
  const auto variant = index * 7 + 3;
  switch (plan.kind) {
    case 0:
      return index % 3 == 0 ? samples::photo(480, 640, variant, "jpeg") : samples::photo(640, 480, variant, "jpeg");
    case 1:
      return samples::photo(640, 480, variant, "png");
    case 2:
      return samples::pdf(plan.name, "Patient: " + patient.full_name());
    case 3:
      return samples::stl("model", 40 + index % 7, 12 + index % 5, 9 + index % 3);
    case 4:
      return samples::dicom(patient.last_name + "^" + patient.first_name, "IO");
    case 5:
      return samples::zip({{"notes.txt", "Scan export for " + patient.full_name() + "\n"},
                           {"upper.stl", samples::stl("upper", 42, 14, 10)},
                           {"lower.stl", samples::stl("lower", 41, 13, 9)}});
    case 6:
      return samples::docx(plan.name, "Prepared for " + patient.full_name() + ".");
    default:
      return samples::photo(200, 150, variant, "png");
  }
}

}  // namespace

DemoData build_demo_data(Millis now) {
  // A fixed seed keeps the demo the same from one reset to the next, which the end-to-end tests rely on.
  // NOLINTNEXTLINE(cert-msc51-cpp): the predictable sequence is the point here
  std::mt19937 random(20250305);
  // Both ends are included. Each call advances the shared generator, so adding, removing or moving
  // a call changes the values drawn after it.
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };

  DemoData demo;
  State& state = demo.state;
  // Ids and the password's salt come from the system's random source, not from the seeded
  // generator, so they differ on each build.
  state.organization = {credentials::new_id("org"), "Tarnwick Demo Clinic", "tarnwick-demo-clinic", now - 400 * day};
  state.users.push_back({credentials::new_id("user"), "Demo Clinician", std::string(demo_email),
                         credentials::hash_password(demo_password), state.organization.id, now - 400 * day});

  for (int i = 0; i < patient_count; ++i) {
    Patient p;
    p.id = credentials::new_id("pat");
    // Patients 4, 19, 34 and 49 take special names 0 to 3. With a patient_count above 64, patient
    // 64 would ask for a fifth entry, so the table has to grow along with it.
    if (i % 15 == 4) {
      const auto& [first, last] = special_names[static_cast<std::size_t>(i / 15)];
      p.first_name = first;
      p.last_name = last;
    } else {
      // 11 shares no factor with 28, nor 7 with 27, so a pair of names could repeat only after 28
      // * 27 = 756 patients. Patient 3 gets entries 33 % 28 = 5 and 21 % 27 = 21, Oliver Harris.
      p.first_name = first_names[static_cast<std::size_t>(i * 11 % first_names.size())];
      p.last_name = last_names[static_cast<std::size_t>(i * 7 % last_names.size())];
    }
    // Every third patient has no external id, and the phone and email below are left out on other
    // cycles, so the data holds many mixtures of missing fields.
    if (i % 3 != 2) {
      char external[16];
      std::snprintf(external, sizeof external, "TW-%05d", 10000 + i * 37);
      p.external_id = external;
    }
    char birth[16];
    // Stopping at day 28 keeps the date valid in every month.
    std::snprintf(birth, sizeof birth, "%04d-%02d-%02d", pick(1942, 2016), pick(1, 12), pick(1, 28));
    p.date_of_birth = birth;
    if (i % 4 != 3) {
      char phone[24];
      std::snprintf(phone, sizeof phone, "+44 7700 9%05d", pick(0, 99999));
      p.phone = phone;
    }
    if (i % 5 < 2) p.email = "patient" + std::to_string(i + 1) + "@example.com";
    p.order_count = i % 9 == 0 ? 1 : pick(0, 12);
    p.organization_id = state.organization.id;
    // At least 20 days back, which is earlier than any file below, and at most about 381, which is
    // later than the organization's 400.
    p.created_at = now - pick(20, 380) * day - pick(0, 86'399'999);
    state.patients.push_back(std::move(p));
  }

  // Files belong to a dozen or so patients, Anna Maria Smith among them, and are spread over nine days,
  // a few each day, so listings group them by day and the history has more than one page.
  constexpr std::array<int, 14> owners{4, 0, 7, 12, 19, 4, 23, 31, 34, 4, 41, 48, 55, 7};
  for (std::size_t i = 0; i < file_plan.size(); ++i) {
    const auto& plan = file_plan[i];
    // The owner list is walked round and round. Patient 4 stands in it three times and so gets 9
    // of the 40 files.
    const Patient& owner = state.patients[static_cast<std::size_t>(owners[i % owners.size()])];
    // Integer division gives day numbers 8 down to 0: the first file gets 39 * 9 / 40 = 8 and the
    // last gets 0, so later entries in the plan are newer.
    const auto days_back = static_cast<Millis>((file_plan.size() - 1 - i) * 9 / file_plan.size());
    StoredFile f;
    f.id = credentials::new_id("file");
    f.name = plan.name;
    f.media_type = choose_media_type("", plan.name);
    f.category = file_category(f.media_type, plan.name);
    f.patient_id = owner.id;
    f.organization_id = state.organization.id;
    f.created_at = now - days_back * day - pick(10, 600) * 60'000;
    auto bytes = file_bytes(plan, static_cast<unsigned>(i), owner);
    f.size = bytes.size();
    // The size is read before the bytes are moved away, and the id is used here before the record
    // itself is moved.
    demo.contents.emplace_back(f.id, std::move(bytes));
    state.files.push_back(std::move(f));
  }
  return demo;
}

}  // namespace demo
