import { createApp } from 'vue'
import App from './App.vue'
import { initBridge } from './bridge'
import './styles.css'

// The desktop window installs its bridge before this script runs; decide the mode now.
initBridge()
createApp(App).mount('#app')
