import { startSecondaryPage } from '@/shared/secondary-page'
import MemorySettings from './MemorySettings.vue'

void startSecondaryPage(MemorySettings)
