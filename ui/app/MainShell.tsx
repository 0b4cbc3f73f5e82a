import { useCallback, useState } from "react";
import { Clock, LogOut, Upload, Users } from "lucide-react";
import {
  Button,
  DialogDescription,
  DialogHeader,
  DialogTitle,
  ModalDialog,
  TabButton,
  TabList,
  TabPanel,
  Tabs,
} from "../controls";
import { useAuthStore } from "../session/authStore";
import { signOut } from "../session/session";
import { UploadTab } from "../upload/UploadTab";
import { HistoryTab } from "../browse/HistoryTab";
import { PatientsTab } from "../browse/PatientsTab";
import { QueueAnnouncer } from "../upload/QueueAnnouncer";
import { queueSaving } from "../upload/queueSaving";

type TabValue = "upload" | "history" | "patients";
type PatientRequest = { id: string; name: string };

/** The signed-in window: header with the organisation and user, and the Upload, History and Patients tabs. */
export function MainShell() {
  const user = useAuthStore((state) => state.user);
  const organization = useAuthStore((state) => state.organization);
  const [tab, setTab] = useState<TabValue>("upload");
  const [autoSelectPatient, setAutoSelectPatient] = useState<PatientRequest | null>(null);

  // Both updates land in one render, so the Patients tab mounts with the request already present.
  const onPatientClick = useCallback((id: string, name: string) => {
    setAutoSelectPatient({ id, name });
    setTab("patients");
  }, []);
  const onAutoSelectHandled = useCallback(() => setAutoSelectPatient(null), []);

  const userLabel = user?.name || user?.email || "";
  // Signing out while files that only memory holds still wait asks first, like closing unsaved work.
  const [signOutAsked, setSignOutAsked] = useState<{ cause: string; files: number } | null>(null);
  const askSignOut = () => {
    const state = queueSaving();
    if (!state.saved && state.filesAtRisk > 0) {
      setSignOutAsked({ cause: state.cause ?? "Not saved", files: state.filesAtRisk });
      return;
    }
    void signOut();
  };

  return (
    <div className="flex h-screen flex-col">
      <header className="flex shrink-0 items-center justify-between gap-4 border-b px-4 py-3">
        <div className="flex min-w-0 items-center gap-3">
          <h1 className="shrink-0 text-sm font-semibold">Tarnwick Uploader</h1>
          {organization && (
            <span className="truncate text-xs text-muted-foreground" data-testid="organization-name">
              {organization.name}
            </span>
          )}
        </div>
        <div className="flex min-w-0 items-center gap-2">
          <span className="truncate text-xs text-muted-foreground" data-testid="user-name">
            {userLabel}
          </span>
          <Button variant="ghost" size="icon-xs" aria-label="Sign out" onClick={askSignOut}>
            <LogOut className="size-3.5" aria-hidden="true" />
          </Button>
        </div>
      </header>
      <main className="min-h-0 flex-1 overflow-auto p-4">
        <Tabs value={tab} onValueChange={(value) => setTab(value as TabValue)}>
          <TabList variant="underline" aria-label="Sections">
            <TabButton value="upload">
              <Upload className="size-3.5" aria-hidden="true" />
              Upload
            </TabButton>
            <TabButton value="history">
              <Clock className="size-3.5" aria-hidden="true" />
              History
            </TabButton>
            <TabButton value="patients">
              <Users className="size-3.5" aria-hidden="true" />
              Patients
            </TabButton>
          </TabList>
          <TabPanel value="upload" className="mt-4">
            <UploadTab onPatientClick={onPatientClick} />
          </TabPanel>
          <TabPanel value="history" className="mt-4">
            <HistoryTab onPatientClick={onPatientClick} />
          </TabPanel>
          <TabPanel value="patients" className="mt-4">
            <PatientsTab autoSelectPatient={autoSelectPatient} onAutoSelectHandled={onAutoSelectHandled} />
          </TabPanel>
        </Tabs>
      </main>
      <QueueAnnouncer />
      <ModalDialog open={signOutAsked !== null} onOpenChange={(open) => !open && setSignOutAsked(null)}>
        <DialogHeader>
          <DialogTitle>Sign out and lose files not yet sent?</DialogTitle>
          <DialogDescription>
            {signOutAsked?.cause}. {signOutAsked?.files === 1 ? "1 file" : `${signOutAsked?.files ?? 0} files`} not yet
            sent will be lost if you sign out and the app is closed before there is room on the disk.
          </DialogDescription>
        </DialogHeader>
        <div className="mt-4 flex justify-end gap-2">
          <Button variant="outline" onClick={() => setSignOutAsked(null)}>
            Cancel
          </Button>
          <Button
            variant="destructive"
            onClick={() => {
              setSignOutAsked(null);
              void signOut();
            }}
          >
            Sign Out Anyway
          </Button>
        </div>
      </ModalDialog>
    </div>
  );
}
