import { INSTALLATION_DOCUMENT, InstallationIdentityDocument, SerialDocument, SETTINGS_DOCUMENT } from '@/shared/documents'
import { openStore } from '@/shared/host'

/** The page's one handle on "settings.json"; every writer goes through its queue. */
export const settingsDocument = new SerialDocument(() => openStore(SETTINGS_DOCUMENT), SETTINGS_DOCUMENT)

export const installationIdentity = new InstallationIdentityDocument(
  new SerialDocument(() => openStore(INSTALLATION_DOCUMENT), INSTALLATION_DOCUMENT),
)
