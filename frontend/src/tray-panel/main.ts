import { startSecondaryPage } from '@/shared/secondary-page'
import TrayPanel from './TrayPanel.vue'

void startSecondaryPage(TrayPanel)
